#pragma once
#include <QString>
#include <cstdint>

// Play a wave file once, in the background, when the machine has a wave output device.
// Returns False (0) when the request was made, True (-1) when there is no device.
int16_t PlayEffect(const QString& name);
