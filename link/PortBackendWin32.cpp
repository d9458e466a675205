// The port link on Windows: a COM port through the Win32 communications
// API, opened overlapped, with a reader thread whose overlapped reads return
// as soon as bytes are there.
//
// The reader does not wait for comm events (WaitCommEvent with EV_RXCHAR):
// under wine every wait after the first is aborted at once
// (ERROR_OPERATION_ABORTED), so a port would answer once and never again;
// nor does it use the "return what is queued, else wait for the first
// byte" timeouts (MAXDWORD, MAXDWORD, n), whose overlapped reads never
// complete under wine. An interval time-out alone behaves the same on
// Windows and under wine.
#include "link/PortUnit.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "link/BlockAssembler.h"
#include "link/LineTally.h"
#include "link/PortUnitShared.h"
#include "link/ComNames.h"
#include "link/Win32Text.h"

namespace {

// The open device; INVALID_HANDLE_VALUE while the line is down (an adapter
// pulled out). The lock keeps SendFrame from writing to a handle being
// closed or replaced by the reader.
HANDLE held = INVALID_HANDLE_VALUE;
std::mutex heldLock;
// Set by ClosePort to end the reader.
HANDLE stopEvent = nullptr;
std::thread reader;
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

// The write in flight; SendFrame starts the next one only after the last
// has finished (a frame is 6 bytes, so in practice it always has).
std::unique_ptr<IoRecord> writeRecord;
std::wstring heldName; // the COM name the link was opened with (COM12)

// How long the reader rests between attempts to open a port that has gone
// away.
constexpr DWORD LineDownPauseMs = 50;
// The quiet time that ends a read: about five characters at 9600 baud.
constexpr DWORD ReadGapMs = 5;

// 9600 baud, 8 data bits, no parity, 1 stop bit, binary, no flow control of
// any kind, DTR and RTS off; a read returns what came once the line has
// been quiet for ReadGapMs.
// Results are deliberately not checked: a port that refuses a setting is
// still a port, and missing replies are the transaction's concern.
void ConfigureLine(HANDLE port)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(port, &dcb);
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
    ::SetCommState(port, &dcb);
    // A read waits for the first byte as long as it takes, then returns once
    // the line has been quiet for ReadGapMs (or the buffer is full).
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = ReadGapMs;
    ::SetCommTimeouts(port, &timeouts);
    ::PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
}

HANDLE OpenDevice(const std::wstring& comName, DWORD& error)
{
    const std::wstring path = L"\\\\.\\" + comName;
    HANDLE port = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    error = port == INVALID_HANDLE_VALUE || port == nullptr ? ::GetLastError() : ERROR_SUCCESS;
    if (port == nullptr)
        port = INVALID_HANDLE_VALUE;
    return port;
}

// Waits for an overlapped operation on port to finish or for stopEvent.
// Returns false when the reader must stop (the operation is then cancelled
// and finished); ok tells whether the operation succeeded, done its count.
bool Finish(HANDLE port, std::unique_ptr<IoRecord>& record, BOOL started, DWORD& done, bool& ok)
{
    OVERLAPPED& overlapped = record->overlapped;
    if (started) {
        ok = ::GetOverlappedResult(port, &overlapped, &done, FALSE) != FALSE;
        return true;
    }
    if (::GetLastError() != ERROR_IO_PENDING) {
        ok = false;
        return true;
    }
    const HANDLE waits[2] = {stopEvent, overlapped.hEvent};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
        CancelAndSettle(port, record);
        return false;
    }
    ok = ::GetOverlappedResult(port, &overlapped, &done, FALSE) != FALSE;
    return true;
}

void GiveUpLine(HANDLE& port)
{
    std::lock_guard<std::mutex> lock(heldLock);
    ::CloseHandle(held);
    held = INVALID_HANDLE_VALUE;
    port = INVALID_HANDLE_VALUE;
}

void ReaderLoop(std::wstring comName, std::function<void()> callback)
{
    BlockAssembler assembler;
    auto read = std::make_unique<IoRecord>();
    HANDLE port;
    {
        std::lock_guard<std::mutex> lock(heldLock);
        port = held;
    }
    for (;;) {
        if (port == INVALID_HANDLE_VALUE) {
            // The line is down: rest, then try the same name again. On
            // Windows a COM name follows its adapter.
            if (::WaitForSingleObject(stopEvent, LineDownPauseMs) == WAIT_OBJECT_0)
                break;
            DWORD error = 0;
            HANDLE fresh = OpenDevice(comName, error);
            if (fresh == INVALID_HANDLE_VALUE)
                continue;
            ConfigureLine(fresh);
            std::lock_guard<std::mutex> lock(heldLock);
            held = port = fresh;
            assembler.Clear();
            continue;
        }
        // Returns with what came, once the line has been quiet for
        // ReadGapMs; ClosePort cancels it.
        DWORD done = 0;
        bool ok = false;
        ::ResetEvent(read->overlapped.hEvent);
        if (!Finish(port, read, ::ReadFile(port, read->buffer, sizeof read->buffer, nullptr, &read->overlapped), done,
                    ok))
            break;
        if (!ok) {
            // A line error stops reading until it is cleared; anything else
            // (the adapter pulled out) means the port is gone.
            DWORD errors = 0;
            if (::GetLastError() == ERROR_OPERATION_ABORTED && ::ClearCommError(port, &errors, nullptr))
                continue;
            GiveUpLine(port);
            continue;
        }
        if (done == 0)
            continue;
        TallyBytes(done);
        if (assembler.Feed(read->buffer, done)) {
            PublishBlock(assembler.Block());
            if (callback)
                callback();
        }
    }
}

// The write in flight, if any, finished (or cancelled, or let go) before a
// new one starts or the handle goes.
void SettleWrite(HANDLE port)
{
    if (writeRecord && port != INVALID_HANDLE_VALUE)
        CancelAndSettle(port, writeRecord);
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

} // namespace

bool OpenPort(const std::string& name)
{
    ClosePort();
    PortOpen = false;
    const std::optional<std::string> canonical = ComPortName(name);
    if (!canonical)
        return false;
    const std::wstring comName = Widen(*canonical);
    DWORD error = 0;
    HANDLE port = OpenDevice(comName, error);
    if (port == INVALID_HANDLE_VALUE)
        return false;
    ConfigureLine(port);
    stopEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        std::lock_guard<std::mutex> lock(heldLock);
        held = port;
    }
    try {
        if (ReaderStartFails || stopEvent == nullptr)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        reader = std::thread(ReaderLoop, comName, ReaderCallback());
    } catch (const std::exception&) {
        std::lock_guard<std::mutex> lock(heldLock);
        ::CloseHandle(held);
        held = INVALID_HANDLE_VALUE;
        if (stopEvent != nullptr)
            ::CloseHandle(stopEvent);
        stopEvent = nullptr;
        return false;
    }
    heldName = comName;
    PortOpen = true;
    return true;
}

void SendFrame()
{
    if (!PortOpen)
        return;
    std::lock_guard<std::mutex> lock(heldLock);
    if (held == INVALID_HANDLE_VALUE)
        return; // the line is down
    SettleWrite(held);
    if (!writeRecord)
        writeRecord = std::make_unique<IoRecord>();
    std::copy(TxFrame.begin(), TxFrame.end(), writeRecord->buffer);
    const HANDLE event = writeRecord->overlapped.hEvent;
    writeRecord->overlapped = OVERLAPPED{};
    writeRecord->overlapped.hEvent = event;
    ::ResetEvent(event);
    ::WriteFile(held, writeRecord->buffer, static_cast<DWORD>(TxFrame.size()), nullptr, &writeRecord->overlapped);
}

void ClosePort()
{
    if (!PortOpen)
        return;
    PortOpen = false;
    ::SetEvent(stopEvent);
    if (reader.joinable())
        reader.join();
    ::CloseHandle(stopEvent);
    stopEvent = nullptr;
    std::lock_guard<std::mutex> lock(heldLock);
    SettleWrite(held);
    if (held != INVALID_HANDLE_VALUE)
        ::CloseHandle(held);
    held = INVALID_HANDLE_VALUE;
    heldName.clear();
}

void RemovePortLockFile() noexcept
{
    // Windows keeps no lock files: the system gives a COM port to one
    // opener and takes it back when the process ends.
}

bool CanOpenPort(const std::string& name)
{
    return WhyCannotOpen(name).empty();
}

std::string WhyCannotOpen(const std::string& name)
{
    const std::optional<std::string> canonical = ComPortName(name);
    if (!canonical)
        return "not a COM port name (COM1 to COM255)";
    const std::wstring comName = Widen(*canonical);
    if (PortOpen && comName == heldName)
        return {};
    DWORD error = 0;
    HANDLE port = OpenDevice(comName, error);
    if (port == INVALID_HANDLE_VALUE)
        return ReasonFor(error);
    ::CloseHandle(port);
    return {};
}
