// A probe: a header of the renderer that reaches the windows' platform layer above it.
#pragma once
#include "platform/canvas.h"
