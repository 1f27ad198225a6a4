#include "platform/sound.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <dlfcn.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#define SDL_MAIN_HANDLED
#include <SDL.h>

namespace sound {
namespace {

// With no sound card, ALSA's library prints its own configuration errors ("ALSA lib ...")
// straight to the terminal while SDL tries the device, although the program only falls
// silent. SDL loads libasound at run time; loading it first gives the same instance, whose
// error handler is set to say nothing. The handle is kept so the library stays loaded.
void sayNothing(const char*, int, const char*, int, const char*, ...) {}

void quietAlsaLibrary()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    void* lib = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return;
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    auto set = reinterpret_cast<SetHandler>(dlsym(lib, "snd_lib_error_set_handler"));
    if (set)
        set(sayNothing);
}

// SDL, loaded when the first sound is asked for: linked, it would bring some thirty
// libraries to every start (PulseAudio's, Wayland's, the X extensions, the codecs libsndfile
// links), which showing a picture does not need. Null where the library cannot be loaded:
// the program is then silent, as without a device.
struct Sdl {
#define RUPELO_SDL_CALLS(X)                                                                                         \
    X(SDL_SetHint) X(SDL_SetMainReady) X(SDL_InitSubSystem) X(SDL_QuitSubSystem) X(SDL_GetNumAudioDevices)          \
    X(SDL_OpenAudioDevice) X(SDL_PauseAudioDevice) X(SDL_CloseAudioDevice) X(SDL_LockAudioDevice)                   \
    X(SDL_UnlockAudioDevice) X(SDL_RWFromFile) X(SDL_LoadWAV_RW) X(SDL_FreeWAV) X(SDL_BuildAudioCVT)                \
    X(SDL_ConvertAudio)
#define RUPELO_SDL_POINTER(name) decltype(&::name) name = nullptr;
    RUPELO_SDL_CALLS(RUPELO_SDL_POINTER)
#undef RUPELO_SDL_POINTER
};

const Sdl* sdlLibrary()
{
    static const Sdl* const loaded = []() -> const Sdl* {
        void* lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return nullptr;
        static Sdl s;
        bool all = true;
#define RUPELO_SDL_LOOKUP(name)                                                                                     \
    s.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));                                                \
    all = all && s.name;
        RUPELO_SDL_CALLS(RUPELO_SDL_LOOKUP)
#undef RUPELO_SDL_LOOKUP
        return all ? &s : nullptr;
    }();
    return loaded;
}

// A wave file as the device plays it: converted once, when it is first asked for.
using Samples = std::vector<Uint8>;

// SDL's own audio with one voice: the wave files are read by SDL_LoadWAV and converted to
// the device's format, and the device's callback copies the one sound playing (a new request
// replaces it at once). No mixer library: the program plays nothing but wave files.
class SdlBackend : public Backend {
public:
    ~SdlBackend() override { close(); }

    uint16_t deviceCount() override
    {
        if (!open())
            return 0;
        const int n = sdl_->SDL_GetNumAudioDevices(0);
        // Some drivers count nothing yet play on a default device.
        return uint16_t(n > 0 ? n : 1);
    }

    int16_t play(const QString& name, uint16_t flags) override
    {
        if (!open())
            return 0;
        const QString path = resolve(name);
        const Samples* sound = path.isEmpty() ? nullptr : load(path);
        // Every request ends what plays. The new sound takes the voice's place at once;
        // stopping first and then reading the file would leave a gap of silence between them.
        sdl_->SDL_LockAudioDevice(device_);
        playing_ = sound && !sound->empty() ? sound : nullptr;
        at_ = 0;
        loop_ = (flags & SND_LOOP) != 0;
        sdl_->SDL_UnlockAudioDevice(device_);
        return playing_ ? 1 : 0;
    }

    bool outputFormat(int* rate, uint16_t* format, int* channels) const
    {
        if (state_ != State::Open)
            return false;
        *rate = have_.freq;
        *format = have_.format;
        *channels = have_.channels;
        return true;
    }

    // Stops what plays and leaves the device open; nothing is played or closed after it.
    void abandon()
    {
        if (state_ == State::Open)
            halt();
        state_ = State::Abandoned;
    }

    void close()
    {
        if (state_ == State::Abandoned)
            return;
        if (state_ != State::Open) {
            state_ = State::Untried;
            return;
        }
        sdl_->SDL_CloseAudioDevice(device_); // waits for the callback to return
        device_ = 0;
        playing_ = nullptr;
        sounds_.clear();
        sdl_->SDL_QuitSubSystem(SDL_INIT_AUDIO);
        state_ = State::Untried;
    }

private:
    enum class State { Untried, Open, Failed, Abandoned };

    bool open()
    {
        if (state_ == State::Untried && !(sdl_ = sdlLibrary()))
            state_ = State::Failed;
        if (state_ == State::Untried) {
            // Without this SDL installs its own SIGINT/SIGTERM handlers and the program
            // could no longer be stopped from outside.
            sdl_->SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
            sdl_->SDL_SetMainReady();
            quietAlsaLibrary();
            state_ = State::Failed;
            if (sdl_->SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
                SDL_AudioSpec want{};
                want.freq = 44100;
                want.format = AUDIO_S16SYS;
                want.channels = 2;
                want.samples = 1024;
                want.callback = &SdlBackend::fill;
                want.userdata = this;
                // The rate and the channels the device likes best; the samples' format is ours.
                device_ = sdl_->SDL_OpenAudioDevice(nullptr, 0, &want, &have_,
                                              SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
                if (device_ == 0) {
                    sdl_->SDL_QuitSubSystem(SDL_INIT_AUDIO);
                } else {
                    sdl_->SDL_PauseAudioDevice(device_, 0);
                    state_ = State::Open;
                }
            }
        }
        return state_ == State::Open;
    }

    void halt()
    {
        sdl_->SDL_LockAudioDevice(device_);
        playing_ = nullptr;
        sdl_->SDL_UnlockAudioDevice(device_);
    }

    // The device's thread: the sound playing from where it was, then silence.
    static void fill(void* self, Uint8* out, int len)
    {
        auto* b = static_cast<SdlBackend*>(self);
        const Uint8 silence = b->have_.silence;
        size_t n = size_t(len);
        while (n > 0 && b->playing_) {
            const Samples& s = *b->playing_;
            const size_t k = std::min(n, s.size() - b->at_);
            std::memcpy(out, s.data() + b->at_, k);
            out += k;
            n -= k;
            b->at_ += k;
            if (b->at_ == s.size()) {
                b->at_ = 0;
                if (!b->loop_)
                    b->playing_ = nullptr;
            }
        }
        std::memset(out, silence, n);
    }

    const Samples* load(const QString& path)
    {
        const std::string key = QFile::encodeName(path).toStdString();
        auto it = sounds_.find(key);
        if (it != sounds_.end())
            return &it->second;
        SDL_AudioSpec file{};
        Uint8* data = nullptr;
        Uint32 length = 0;
        if (!sdl_->SDL_LoadWAV_RW(sdl_->SDL_RWFromFile(key.c_str(), "rb"), 1, &file, &data, &length))
            return nullptr;
        SDL_AudioCVT cvt{};
        const int built = sdl_->SDL_BuildAudioCVT(&cvt, file.format, file.channels, file.freq, have_.format,
                                            have_.channels, have_.freq);
        Samples out;
        bool ok = built >= 0;
        if (ok) {
            cvt.len = int(length);
            out.resize(size_t(length) * size_t(std::max(cvt.len_mult, 1)));
            std::memcpy(out.data(), data, length);
            cvt.buf = out.data();
            ok = built == 0 || sdl_->SDL_ConvertAudio(&cvt) == 0;
            out.resize(built == 0 ? length : size_t(cvt.len_cvt));
        }
        sdl_->SDL_FreeWAV(data);
        if (!ok)
            return nullptr;
        // Whole frames only, so a loop starts again on the first channel.
        const size_t frame = size_t(SDL_AUDIO_BITSIZE(have_.format) / 8) * have_.channels;
        out.resize(out.size() / frame * frame);
        return &sounds_.emplace(key, std::move(out)).first->second;
    }

    State state_ = State::Untried;
    const Sdl* sdl_ = nullptr;
    SDL_AudioDeviceID device_ = 0;
    SDL_AudioSpec have_{};
    std::map<std::string, Samples> sounds_;
    // What the device's thread reads, changed only under the device's lock.
    const Samples* playing_ = nullptr;
    size_t at_ = 0;
    bool loop_ = false;
};

SdlBackend& sdl()
{
    // Never destroyed: an abandoned device stays open to the process's end, and its thread
    // goes on calling fill() on this object while the statics are being torn down.
    static SdlBackend& b = *new SdlBackend;
    return b;
}

Backend* installed = nullptr;

Backend& current() { return installed ? *installed : static_cast<Backend&>(sdl()); }

} // namespace

Backend* setBackend(Backend* b)
{
    Backend* prev = installed;
    installed = b;
    return prev;
}

QString resolve(const QString& name)
{
    if (name.isEmpty())
        return {};
    if (QFileInfo(name).isAbsolute())
        return QFileInfo::exists(name) ? name : QString();
    QStringList dirs;
    if (QCoreApplication::instance()) {
        const QString app = QCoreApplication::applicationDirPath();
        dirs << app + "/sounds" << app + "/../share/rupelo/sounds";
    }
    dirs << QStringLiteral(RUPELO_INSTALLED_DATA "/sounds");
    for (const QString& d : dirs) {
        const QString p = QDir(d).filePath(name);
        if (QFileInfo(p).isFile())
            return QDir::cleanPath(p);
    }
    return QFileInfo(name).isFile() ? QFileInfo(name).absoluteFilePath() : QString();
}

void shutdown()
{
    sdl().close();
}

void silenceForExit()
{
    sdl().abandon();
}

bool outputFormat(int* rate, uint16_t* format, int* channels)
{
    return sdl().outputFormat(rate, format, channels);
}

} // namespace sound

uint16_t waveOutGetNumDevs()
{
    return sound::current().deviceCount();
}

int16_t sndPlaySound(const QString& name, uint16_t flags)
{
    return sound::current().play(name, flags);
}
