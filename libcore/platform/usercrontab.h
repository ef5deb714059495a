#pragma once

#include <QByteArray>

#include <optional>

// What "crontab -l" prints for the user this process runs as, read by the
// sweep and by the removal alike. nullopt when the command cannot be started,
// crashes or runs longer than 3 seconds (it is killed then). A user without a
// crontab gets empty text: crontab exits with 1 then, which still counts as
// an answer.
std::optional<QByteArray> listUserCrontab();
