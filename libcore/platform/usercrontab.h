#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>
#include <optional>

// How "crontab -l" for the user this process runs as answered.
struct CrontabRun
{
    bool started = false; // false: there is no crontab program to ask
    bool timedOut = false; // still running after CrontabWaitMs; it was killed
    bool crashed = false;
    bool stopped = false; // the reader took no more and the command was killed
    // The command ended by itself and all it printed was handed over.
    bool complete() const { return started && !timedOut && !crashed && !stopped; }
};

// The longest "crontab -l" may take; its output is read as it comes, so a
// table of any size costs no more memory than a piece of it.
constexpr int CrontabWaitMs = 3000;

// Runs "crontab -l" and hands what it prints to take, a piece at a time,
// until it ends, take returns false, or CrontabWaitMs have passed. A user
// without a crontab gets no output: crontab exits with 1 then, which still
// counts as an answer.
CrontabRun runCrontabList(const std::function<bool(QByteArrayView piece)> &take);

// The whole table, for a rewrite that keeps every other line: nullopt when
// it was not listed in full, or is larger than PersistenceFileMaxBytes.
std::optional<QByteArray> listUserCrontab();
