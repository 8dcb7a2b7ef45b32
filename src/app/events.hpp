#pragma once

// The app's event bus vocabulary lives below the app (app/bus), where the realtime stream and the
// daemon link reach it too.

#include "app/bus/app_event.hpp"
