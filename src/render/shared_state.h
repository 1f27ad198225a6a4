#pragma once
#include <cstdint>

// The main window's variables that the selection and the renderer work on. The integers
// are 16-bit, as the program's coordinates are.
struct SharedState {
    int16_t selLeft = 0;
    int16_t selTop = 0;
    int16_t selRight = 0;
    int16_t selBottom = 0;
    int16_t dragX = 0;
    int16_t dragY = 0;
    int16_t selecting = 0;
    int16_t renderCol = 0;
    int16_t renderRow = 0;
    float expressionDegree = 0.0f;
};
