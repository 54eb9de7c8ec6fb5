// Generated host code includes the device profiler's header; it calls nothing of it, so the stand-in's
// header declares nothing.
#pragma once
