// Date-time values as the engine keeps them: days since 1899-12-30 00:00 as a
// double, the time of day as the fraction, 0 meaning "none".
#pragma once

using TDateTime = double;
