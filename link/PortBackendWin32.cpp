// The port link's backend on Windows: a COM port through the Win32
// communications API, opened overlapped; a read returns as soon as bytes are
// there and the line has been quiet for a moment.
//
// The reader does not wait for comm events (WaitCommEvent with EV_RXCHAR):
// under wine every wait after the first is aborted at once
// (ERROR_OPERATION_ABORTED), so a port would answer once and never again;
// nor does it use the "return what is queued, else wait for the first
// byte" timeouts (MAXDWORD, MAXDWORD, n), whose overlapped reads never
// complete under wine. An interval time-out alone behaves the same on
// Windows and under wine.
#include "link/PortBackend.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/ComNames.h"
#include "link/Win32Text.h"

namespace {

// The open device; INVALID_HANDLE_VALUE while the line is down (an adapter
// pulled out). The lock keeps Write from writing to a handle being closed
// or replaced by the reader.
HANDLE held = INVALID_HANDLE_VALUE;
std::mutex heldLock;
// Set by Interrupt to end the reader's read.
HANDLE stopEvent = nullptr;
// An overlapped operation's record and buffer. The system owns both until
// the operation has finished; one whose cancellation does not finish in
// time (a device that has gone away may never answer) is let go, never
// reused or freed, so that nothing is written into memory in use.
struct IoRecord {
    OVERLAPPED overlapped{};
    std::uint8_t buffer[512];
    IoRecord() { overlapped.hEvent = ::CreateEventW(nullptr, TRUE, TRUE, nullptr); }
    IoRecord(const IoRecord&) = delete;
    IoRecord& operator=(const IoRecord&) = delete;
    ~IoRecord() { ::CloseHandle(overlapped.hEvent); }
};

// How long a cancelled operation may take to finish before it is let go.
constexpr DWORD CancelWaitMs = 200;

// Cancels record's operation on port if it is still under way and waits
// for it to finish. False if it did not: the record is then let go.
bool CancelAndSettle(HANDLE port, std::unique_ptr<IoRecord>& record)
{
    if (::WaitForSingleObject(record->overlapped.hEvent, 0) == WAIT_OBJECT_0)
        return true;
    ::CancelIoEx(port, &record->overlapped);
    if (::WaitForSingleObject(record->overlapped.hEvent, CancelWaitMs) == WAIT_OBJECT_0)
        return true;
    record.release(); // still the system's: never reused
    return false;
}

// The write in flight; Write starts the next one only after the last has
// finished (a frame is 6 bytes, so in practice it always has).
std::unique_ptr<IoRecord> writeRecord;
// The read in flight: the reader's alone.
std::unique_ptr<IoRecord> readRecord;
std::wstring heldName; // the COM name the link was opened with (COM12)

// The quiet time that ends a read: about five characters at 9600 baud.
constexpr DWORD ReadGapMs = 5;

// 9600 baud, 8 data bits, no parity, 1 stop bit, binary, no flow control of
// any kind, DTR and RTS off; a read returns what came once the line has
// been quiet for ReadGapMs. "" or why the port refused its settings.
std::string ConfigureLine(HANDLE port)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb))
        return backend::LineNotSet(SystemMessage(::GetLastError()));
    dcb.BaudRate = CBR_9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.EvtChar = 0x0D;
    if (!::SetCommState(port, &dcb))
        return backend::LineNotSet(SystemMessage(::GetLastError()));
    // A read waits for the first byte as long as it takes, then returns once
    // the line has been quiet for ReadGapMs (or the buffer is full).
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = ReadGapMs;
    if (!::SetCommTimeouts(port, &timeouts))
        return backend::TimeoutsNotSet(SystemMessage(::GetLastError()));
    ::PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    return {};
}

// Why a COM port cannot be opened, from the system's error.
std::string ReasonFor(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "not found";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "in use by another program";
    default:
        return SystemMessage(error);
    }
}

// Opens a COM port (its canonical name, COM12) exclusively and overlapped:
// the handle, or INVALID_HANDLE_VALUE and why not.
HANDLE OpenCom(const std::wstring& comName, std::string& why)
{
    const std::wstring path = L"\\\\.\\" + comName;
    HANDLE port = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE || port == nullptr) {
        why = ReasonFor(::GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    return port;
}

// The canonical COM name for name, or why it is none.
std::optional<std::wstring> ComName(const std::string& name, std::string& why)
{
    const std::optional<std::string> canonical = ComPortName(name);
    if (!canonical) {
        why = "not a COM port name (COM1 to COM255)";
        return std::nullopt;
    }
    return Widen(*canonical);
}

// Opens a port by the name the user gave (COM3, com3, \\.\COM12): the
// handle and its canonical name, or INVALID_HANDLE_VALUE and why not.
HANDLE OpenNamed(const std::string& name, std::wstring& comName, std::string& why)
{
    const std::optional<std::wstring> canonical = ComName(name, why);
    if (!canonical)
        return INVALID_HANDLE_VALUE;
    comName = *canonical;
    return OpenCom(comName, why);
}

// Waits for an overlapped operation on port to finish or for stopEvent.
// Returns false when the reader must stop (the operation is then cancelled
// and finished, or let go); ok tells whether the operation succeeded, done
// its count, error the system's error when it did not.
bool Finish(HANDLE port, std::unique_ptr<IoRecord>& record, BOOL started, DWORD& done, bool& ok, DWORD& error)
{
    OVERLAPPED& overlapped = record->overlapped;
    if (!started) {
        error = ::GetLastError();
        if (error != ERROR_IO_PENDING) {
            ok = false;
            return true;
        }
        const HANDLE waits[2] = {stopEvent, overlapped.hEvent};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
            CancelAndSettle(port, record);
            return false;
        }
    }
    ok = ::GetOverlappedResult(port, &overlapped, &done, FALSE) != FALSE;
    error = ok ? ERROR_SUCCESS : ::GetLastError();
    return true;
}

// The write in flight, if any, finished (or cancelled, or let go) before a
// new one starts or the handle goes.
void SettleWrite(HANDLE port)
{
    if (writeRecord && port != INVALID_HANDLE_VALUE)
        CancelAndSettle(port, writeRecord);
}

// A fresh record for the next operation, its event reset.
void Rearm(IoRecord& record)
{
    const HANDLE event = record.overlapped.hEvent;
    record.overlapped = OVERLAPPED{};
    record.overlapped.hEvent = event;
    ::ResetEvent(event);
}

} // namespace

std::string backend::Open(const std::string& name)
{
    std::string why;
    std::wstring comName;
    HANDLE port = OpenNamed(name, comName, why);
    if (port == INVALID_HANDLE_VALUE)
        return why;
    stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent == nullptr) {
        why = SystemMessage(::GetLastError());
        ::CloseHandle(port);
        return why;
    }
    std::lock_guard<std::mutex> lock(heldLock);
    held = port;
    heldName = comName;
    return {};
}

std::string backend::Configure()
{
    return ConfigureLine(held);
}

backend::ReadResult backend::Read(std::uint8_t* buffer, std::size_t size)
{
    if (!readRecord)
        readRecord = std::make_unique<IoRecord>();
    Rearm(*readRecord);
    const DWORD want = static_cast<DWORD>(std::min(size, sizeof readRecord->buffer));
    DWORD done = 0;
    bool ok = false;
    DWORD error = ERROR_SUCCESS;
    // Returns with what came, once the line has been quiet for ReadGapMs;
    // Interrupt ends the wait.
    if (!Finish(held, readRecord, ::ReadFile(held, readRecord->buffer, want, nullptr, &readRecord->overlapped), done,
                ok, error))
        return {ReadOutcome::Stopped};
    if (!ok) {
        // A line error aborts reads until it is cleared: read again at once.
        // Aborted with no line error: nothing came. Anything else (the
        // adapter pulled out) means the port is gone.
        DWORD errors = 0;
        if (error == ERROR_OPERATION_ABORTED && ::ClearCommError(held, &errors, nullptr))
            return {errors != 0 ? ReadOutcome::Again : ReadOutcome::Idle};
        return {ReadOutcome::LineDown};
    }
    if (done == 0)
        return {ReadOutcome::Idle};
    std::copy(readRecord->buffer, readRecord->buffer + done, buffer);
    return {ReadOutcome::Bytes, done};
}

void backend::Interrupt()
{
    if (stopEvent != nullptr)
        ::SetEvent(stopEvent);
}

void backend::Drop()
{
    std::lock_guard<std::mutex> lock(heldLock);
    ::CloseHandle(held);
    held = INVALID_HANDLE_VALUE;
}

bool backend::Reopen()
{
    // On Windows a COM name follows its adapter: the same name again.
    std::string why;
    HANDLE fresh = OpenCom(heldName, why);
    if (fresh == INVALID_HANDLE_VALUE)
        return false;
    if (!ConfigureLine(fresh).empty()) {
        ::CloseHandle(fresh);
        return false;
    }
    std::lock_guard<std::mutex> lock(heldLock);
    held = fresh;
    return true;
}

void backend::Write(const std::uint8_t* data, std::size_t count)
{
    std::lock_guard<std::mutex> lock(heldLock);
    if (held == INVALID_HANDLE_VALUE)
        return; // the line is down
    SettleWrite(held);
    if (!writeRecord)
        writeRecord = std::make_unique<IoRecord>();
    const DWORD n = static_cast<DWORD>(std::min(count, sizeof writeRecord->buffer));
    std::copy(data, data + n, writeRecord->buffer);
    Rearm(*writeRecord);
    ::WriteFile(held, writeRecord->buffer, n, nullptr, &writeRecord->overlapped);
}

void backend::Close()
{
    if (stopEvent != nullptr)
        ::CloseHandle(stopEvent);
    stopEvent = nullptr;
    std::lock_guard<std::mutex> lock(heldLock);
    SettleWrite(held);
    if (held != INVALID_HANDLE_VALUE)
        ::CloseHandle(held);
    held = INVALID_HANDLE_VALUE;
    heldName.clear();
}

std::string backend::Probe(const std::string& name)
{
    std::string why;
    std::wstring comName;
    HANDLE port = OpenNamed(name, comName, why);
    if (port == INVALID_HANDLE_VALUE)
        return why;
    ::CloseHandle(port);
    return {};
}

bool backend::Holds(const std::string& name)
{
    const std::optional<std::string> canonical = ComPortName(name);
    std::lock_guard<std::mutex> lock(heldLock);
    return canonical && !heldName.empty() && Widen(*canonical) == heldName;
}

void backend::RemoveLockFile() noexcept
{
    // Windows keeps no lock files: the system gives a COM port to one
    // opener and takes it back when the process ends.
}
