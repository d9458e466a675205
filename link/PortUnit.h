// The one open serial port to the heater controller.
//
// OpenPort configures the line (9600 8N1, raw, no flow control, DTR and RTS
// off) and starts a reader thread that assembles incoming bytes into blocks
// (BlockAssembler), validates each block as a reply frame and publishes it in
// the reply slot. SendFrame writes TxFrame. ClosePort stops the reader and
// closes the device. Only the reply slot is shared between the two threads.
//
// Everything except the reply slot belongs to the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/Frame.h"

// The reply slot: written by the reader thread (and ReplyReady cleared by the
// transaction before each transmission). ReplyReady is stored with release
// ordering after ReplyCode and ReplyValue; read it with acquire ordering
// before reading them.
extern std::atomic<std::uint8_t> ReplyCode;
extern std::atomic<std::uint8_t> ReplyValue;
extern std::atomic<bool> ReplyReady;

// True from a successful OpenPort to ClosePort.
extern bool PortOpen;

// The frame SendFrame writes; filled once per transaction.
extern CommandFrame TxFrame;

// Opens a serial device by path (/dev/ttyUSB0, /dev/serial/by-id/..., or a
// symlink to a pseudo-terminal). Fails for a missing device, anything that
// is not a terminal, and a port another program holds (exclusive use).
// Sets PortOpen to false first; on success starts the reader and sets it true.
bool OpenPort(const std::string& name);

// Starts writing TxFrame; neither waited for nor checked. Nothing happens
// while no port is open.
void SendFrame();

// Stops the reader (without waiting on the controller) and closes the
// device. Afterwards the reader no longer touches the port or the reply slot.
void ClosePort();

// Called on the reader thread after every block it has handled (valid or
// not), so that the UI thread can wake up at once. Set it while the port is
// closed; the reader takes a copy when it starts.
void SetReaderCallback(std::function<void()> callback);

// Opens a device exactly as OpenPort would (exclusive, terminal only) and
// closes it again: true if it could be opened now. Does not touch PortOpen.
bool CanOpenPort(const std::string& name);
