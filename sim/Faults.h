// The faults the simulator can play, and the decision, per received command,
// whether and how it is answered.
//
// One rule covers every fault that leaves a command unanswered (silent,
// silent codes, a spent answer limit, a dropped frame, a silent script
// step): the controller is taken not to have heard the command, so it does
// not act on it either. Faults that only spoil the reply (wrong code, bad
// checksum, noise, pieces, delay) leave the command carried out.
//
// A plain value like HeaterModel: no device, no thread, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "sim/SimTypes.h"

// What Judge decided for one command.
struct Verdict {
    bool heard = false; // false: no answer, and the command is not carried out
    bool wrongCode = false;
    bool badChecksum = false;
    std::size_t noiseBefore = 0;
    std::size_t noiseAfter = 0;
    int delayMs = 0;
    int pieces = 1;
    int pauseMs = 0;
    bool byteTiming = false;
};

class Faults {
public:
    explicit Faults(std::uint32_t seed) : random_(seed) {}

    void SetSilent(bool on) { silent_ = on; }
    void SetWrongCode(bool on) { wrongCode_ = on; }
    void SetBadChecksum(bool on) { badChecksum_ = on; }
    void SetDropEvery(int n); // 0 = off; counting starts again
    void SetNoiseBefore(std::size_t n) { noiseBefore_ = n; }
    void SetNoiseAfter(std::size_t n) { noiseAfter_ = n; }
    void SetSplit(int pieces, int pauseMs);
    void SetDelayMs(int ms);
    void SetByteTiming(bool on) { byteTiming_ = on; }
    void SetAnswerLimit(int n); // -1 = unlimited
    void SetSilentCodes(std::set<std::uint8_t> codes) { silentCodes_ = std::move(codes); }
    void PushScript(ScriptStep step) { script_.push_back(step); }

    // Decides for the next received command frame: takes the next script
    // step, counts towards dropping and the answer limit.
    Verdict Judge(std::uint8_t code);
    // The bytes of the reply to code carrying value, spoilt as decided.
    // Noise bytes are random but never 0x0D.
    std::vector<std::uint8_t> Compose(const Verdict& verdict, std::uint8_t code, std::uint8_t value);

private:
    std::mt19937 random_;
    bool silent_ = false;
    bool wrongCode_ = false;
    bool badChecksum_ = false;
    int dropEvery_ = 0;
    std::uint64_t dropCounter_ = 0;
    std::size_t noiseBefore_ = 0;
    std::size_t noiseAfter_ = 0;
    int splitPieces_ = 1;
    int splitPauseMs_ = 0;
    int delayMs_ = 0;
    bool byteTiming_ = false;
    int answerLimit_ = -1;
    std::set<std::uint8_t> silentCodes_;
    std::deque<ScriptStep> script_;
};
