#pragma once
// The old desktop's two multimedia calls, on SDL2's audio.
#include <QString>
#include <cstdint>

namespace sound {

constexpr uint16_t SND_ASYNC = 1;
constexpr uint16_t SND_LOOP = 8;

// What plays the sounds; tests install their own to record requests.
class Backend {
public:
    virtual ~Backend() = default;
    virtual uint16_t deviceCount() = 0;
    virtual int16_t play(const QString& name, uint16_t flags) = 0;
};

// Install a backend (nullptr returns to SDL). Returns the previous one installed by a test,
// or nullptr.
Backend* setBackend(Backend* b);

// Where a bare sound name is found: the program's data folder first, then the current
// directory. Empty when neither has it.
QString resolve(const QString& name);

// Close the mixer; call before QApplication goes.
void shutdown();

// At the end of the program: every sound stops at once, and the device is left for the
// process's end to release. Closing it waits for SDL's audio thread, which waits for the
// sound server (seconds, when the server is slow to answer or stalled), with the window
// already gone.
void silenceForExit();

// The format the device plays in (rate, SDL's sample format, channels); false while it is
// not open.
bool outputFormat(int* rate, uint16_t* format, int* channels);

} // namespace sound

uint16_t waveOutGetNumDevs();
int16_t sndPlaySound(const QString& name, uint16_t flags);
