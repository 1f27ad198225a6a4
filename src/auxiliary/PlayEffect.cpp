/*
 * Counts wave output devices first and requests no sound without one.
 */
#include "auxiliary/PlayEffect.h"

#include "platform/sound.h"

int16_t PlayEffect(const QString& name)
{
    if (waveOutGetNumDevs() != 0) {
        sndPlaySound(name, sound::SND_ASYNC);
        return 0;
    }
    return -1;
}
