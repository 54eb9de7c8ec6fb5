// The profiler zones that generated host routines open: no profiler runs beside the stand-in, so a zone
// is nothing.
#pragma once

#define ZoneScoped static_cast<void>(0)
#define ZoneScopedN(name) static_cast<void>(name)
