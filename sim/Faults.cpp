/*
 * Decides for each received command whether it is heard and how its reply is spoilt, then builds
 * the reply bytes. Judge must run once per command, because it uses up a script step, moves the
 * drop counter and may spend one answer. Compose takes that verdict and changes only the random
 * generator; delay, pieces and pauses stay in the verdict and do not affect the bytes.
 */
#include "Faults.h"

#include <algorithm>

#include "protocol/Frame.h"

void Faults::SetDropEvery(int n)
{
    dropEvery_ = std::max(0, n);
    dropCounter_ = 0;
}

void Faults::SetSplit(int pieces, int pauseMs)
{
    splitPieces_ = std::max(1, pieces);
    splitPauseMs_ = std::max(0, pauseMs);
}

void Faults::SetDelayMs(int ms)
{
    delayMs_ = std::max(0, ms);
}

void Faults::SetAnswerLimit(int n)
{
    answerLimit_ = n < 0 ? -1 : n;
}

Verdict Faults::Judge(std::uint8_t code)
{
    Verdict verdict;
    ScriptStep step;
    // The step is used up even when the command then goes unanswered for another reason.
    if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
    }
    // Unheard commands count as well: when every third is dropped, commands 3, 6 and 9 after a
    // reset are lost.
    ++dropCounter_;
    bool quiet = silentCodes_.count(code) != 0
        || (dropEvery_ > 0 && dropCounter_ % static_cast<std::uint64_t>(dropEvery_) == 0);
    // A script step other than Normal stands in for the silent, wrong-code
    // and bad-checksum faults.
    if (step.action != FrameAction::Normal)
        quiet = quiet || step.action == FrameAction::Silent;
    else
        quiet = quiet || silent_;
    // A spent limit keeps quiet, but a frame unheard anyway does not use it up.
    if (!quiet && answerLimit_ == 0)
        quiet = true;
    if (quiet)
        return verdict;
    // The unlimited value -1 fails this test and so never counts down.
    if (answerLimit_ > 0)
        --answerLimit_;

    verdict.heard = true;
    verdict.wrongCode = wrongCode_;
    verdict.badChecksum = badChecksum_;
    if (step.action != FrameAction::Normal) {
        verdict.wrongCode = step.action == FrameAction::WrongCode;
        verdict.badChecksum = step.action == FrameAction::BadChecksum;
    }
    verdict.noiseBefore = noiseBefore_;
    verdict.noiseAfter = noiseAfter_;
    verdict.delayMs = std::max(0, delayMs_) + std::max(0, step.delayMs);
    verdict.pieces = splitPieces_;
    verdict.pauseMs = splitPauseMs_;
    verdict.byteTiming = byteTiming_;
    return verdict;
}

std::vector<std::uint8_t> Faults::Compose(const Verdict& verdict, std::uint8_t code, std::uint8_t value)
{
    ReplyFrame frame = EncodeReply(verdict.wrongCode ? static_cast<std::uint8_t>(code + 1) : code, value);
    if (verdict.badChecksum) {
        const std::uint8_t good = frame[4];
        // good is never 0x0D, but 0x0C plus 1 would be; it becomes 0x0E instead, so the wrong
        // checksum does not look like an end byte.
        frame[4] = static_cast<std::uint8_t>(good + 1);
        if (frame[4] == FrameEnd)
            frame[4] = static_cast<std::uint8_t>(good + 2);
    }
    // 255 values are drawn and those from 13 up move by one: 12 stays 12, 13 becomes 14, 254
    // becomes 255.
    std::uniform_int_distribution<int> noise(0, 254);
    const auto noiseByte = [&] {
        const int b = noise(random_);
        return static_cast<std::uint8_t>(b >= FrameEnd ? b + 1 : b); // never 0x0D
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(verdict.noiseBefore + frame.size() + verdict.noiseAfter);
    for (std::size_t i = 0; i < verdict.noiseBefore; ++i)
        bytes.push_back(noiseByte());
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    for (std::size_t i = 0; i < verdict.noiseAfter; ++i)
        bytes.push_back(noiseByte());
    return bytes;
}
