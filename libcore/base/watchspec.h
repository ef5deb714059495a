#pragma once

#include "behaviorevent.h"

#include <QString>

// One directory that a file sensor watches and the category its events get.
struct WatchSpec
{
    QString path;
    EventCategory category = EventCategory::FileDrop;
};
