// Why a command went unanswered, in the user's words first and the
// protocol's after them, from what the link saw on the line meanwhile:
//
//   status: the heater did not answer (ReadMode, 3 tries, no bytes received)
//   status: the heater's answers came back damaged (ReadMode, 3 tries, 3 with
//     a bad checksum); check the wiring, interference and the line speed
//     (9600 baud, 8N1)
//   status: the heater answered another command (ReadMode, 3 tries, 3
//     answers to ReadVoltage instead)
//   status: the heater answered too late (ReadMode, 3 tries, 2 answers after
//     the 300 ms limit)
#pragma once

#include <QString>

#include <cstdint>
#include <string_view>

#include "link/LineTally.h"

// command: the request that was running, by its name on the command line
// ("status"); code: the heater command left unanswered; tries: how often it
// was sent.
QString NoAnswerText(std::string_view command, std::uint8_t code, int tries, const LineCounts& line);
