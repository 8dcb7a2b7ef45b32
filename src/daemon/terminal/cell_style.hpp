#pragma once

#include "vt/style.hpp"

namespace zorvane::daemon::terminal {

// The look of a cell in transcripts: eight attribute flags and two colours. `write` appends
// the SGR sequence (ESC[0;...m, both colours always, indexed colours in 256-colour form).
using CellStyle = vt::Style;
using vt::ColorTarget;
using vt::push_color_parameters;
using vt::SgrParameters;

}  // namespace zorvane::daemon::terminal
