// How long this van takes to warm: the lead of a ready-by timer. The
// service records each automatic start's warm-up (the temperature it
// started at, the target, the minutes until the temperature reached the
// target's lower band) and fits the lead for the next departure from the
// recent ones: minutes against degrees to gain, by least squares, within
// 10..120 min, plus a margin for one failed start and its retry. Without
// enough runs a plain default table gives it (more lead the colder it is),
// and the reason says so. Pure logic; kept in the state folder
// (warmups.json).
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

struct WarmUp {
    double startC = 0;   // the temperature at the start
    double targetC = 0;  // the target
    double minutes = 0;  // until the target's lower band was reached
};

struct ReadyByConfig {
    int keepRuns = 20;           // the recent warm-ups kept
    int minRuns = 3;             // fewer: the default table
    double minRunMin = 1;        // a warm-up shorter or longer (maxLeadMin) is left out
    double minLeadMin = 10;
    double maxLeadMin = 120;
    double hysteresis = 1.0;     // the target's lower band is target - hysteresis
    double retryMarginMin = 7;   // one failed start (start_timeout) and its retry
};

struct LeadPlan {
    std::int64_t ms = 0;
    double gainC = 0;   // degrees to gain
    bool learnt = false;
    int runs = 0;       // the warm-ups it was fitted from
    QString why;        // "42 min to gain 13 °C, learnt from 9 runs"
};

// The default table, by the temperature now (none known: the coldest row).
double DefaultLeadMinutes(std::optional<double> celsius);

class ReadyBy {
public:
    explicit ReadyBy(const ReadyByConfig& config = {}) : config_(config) {}
    const ReadyByConfig& Config() const { return config_; }

    // A warm-up that reached its band: kept when within 1..120 min.
    // False when it was left out.
    bool Record(const WarmUp& run);
    const std::vector<WarmUp>& Runs() const { return runs_; }

    // The lead to reach target from the temperature now.
    LeadPlan Plan(std::optional<double> nowC, double targetC) const;

    QByteArray Json() const;
    // The log's line when the file was damaged (set aside); else empty.
    QString Load(const QString& path);
    bool Save(const QString& path, QString* why = nullptr) const;

private:
    ReadyByConfig config_;
    std::vector<WarmUp> runs_;
};

inline const QString WarmUpsFileName = QStringLiteral("warmups.json");

// Follows one start until its warm-up is known: started with the
// temperature and target, fed each reading; Done gives the warm-up once the
// band is reached, and it ends without one when the heater stops first.
class WarmUpWatch {
public:
    void Started(std::int64_t nowMs, std::optional<double> celsius, double targetC, double hysteresis);
    // The reading now; the warm-up when it has just reached the band.
    std::optional<WarmUp> Feed(std::int64_t nowMs, std::optional<double> celsius, bool running);
    bool Watching() const { return since_.has_value(); }

private:
    std::optional<std::int64_t> since_;
    double startC_ = 0;
    double targetC_ = 0;
    double bandC_ = 0;
    bool ran_ = false;
};
