#include "platform/sound.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <dlfcn.h>
#include <map>
#include <string>

#define SDL_MAIN_HANDLED
#include <SDL.h>
#include <SDL_mixer.h>

namespace sound {
namespace {

// One fixed channel: a new request on it replaces whatever plays there.
constexpr int kChannel = 0;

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

class SdlBackend : public Backend {
public:
    ~SdlBackend() override { close(); }

    uint16_t deviceCount() override
    {
        if (!open())
            return 0;
        const int n = SDL_GetNumAudioDevices(0);
        // Some drivers count nothing yet play on a default device.
        return uint16_t(n > 0 ? n : 1);
    }

    int16_t play(const QString& name, uint16_t flags) override
    {
        if (!open())
            return 0;
        const QString path = resolve(name);
        Mix_Chunk* chunk = path.isEmpty() ? nullptr : load(path);
        // Every request ends what plays. Playing on the channel replaces its sound at once;
        // stopping first and then reading the file would leave a gap of silence between them.
        if (!chunk) {
            Mix_HaltChannel(kChannel);
            return 0;
        }
        const int loops = (flags & SND_LOOP) ? -1 : 0;
        return Mix_PlayChannel(kChannel, chunk, loops) == kChannel ? 1 : 0;
    }

    // Stops what plays and leaves the device open; nothing is played or closed after it.
    void abandon()
    {
        if (state_ == State::Open)
            Mix_HaltChannel(-1);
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
        Mix_HaltChannel(-1);
        for (auto& [path, chunk] : chunks_)
            Mix_FreeChunk(chunk);
        chunks_.clear();
        Mix_CloseAudio();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        state_ = State::Untried;
    }

private:
    enum class State { Untried, Open, Failed, Abandoned };

    bool open()
    {
        if (state_ == State::Untried) {
            // Without this SDL installs its own SIGINT/SIGTERM handlers and the program
            // could no longer be stopped from outside.
            SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
            SDL_SetMainReady();
            quietAlsaLibrary();
            if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
                state_ = State::Failed;
            } else if (Mix_OpenAudio(44100, AUDIO_S16SYS, 2, 1024) != 0) {
                SDL_QuitSubSystem(SDL_INIT_AUDIO);
                state_ = State::Failed;
            } else {
                Mix_AllocateChannels(1);
                state_ = State::Open;
            }
        }
        return state_ == State::Open;
    }

    Mix_Chunk* load(const QString& path)
    {
        const std::string key = QFile::encodeName(path).toStdString();
        auto it = chunks_.find(key);
        if (it != chunks_.end())
            return it->second;
        Mix_Chunk* c = Mix_LoadWAV(key.c_str());
        if (c)
            chunks_[key] = c;
        return c;
    }

    State state_ = State::Untried;
    std::map<std::string, Mix_Chunk*> chunks_;
};

SdlBackend& sdl()
{
    static SdlBackend b;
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

} // namespace sound

uint16_t waveOutGetNumDevs()
{
    return sound::current().deviceCount();
}

int16_t sndPlaySound(const QString& name, uint16_t flags)
{
    return sound::current().play(name, flags);
}
