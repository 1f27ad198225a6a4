/*
 * Fills the table of libheif calls on the first call of api() and hands out the same pointer from
 * then on, null if the library or one of its symbols is missing.
 */
#include "imaging/heiflib.h"

#ifdef RUPELO_HEIF_SONAME
#include <dlfcn.h>
#endif

namespace heiflib {

const Api* api()
{
    // A failed load is remembered as null too, so it is tried only once.
    static const Api* const loaded = []() -> const Api* {
        static Api a;
#ifdef RUPELO_HEIF_SONAME
        void* lib = dlopen(RUPELO_HEIF_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return nullptr;
        bool all = true;
#define RUPELO_HEIF_LOOKUP(name)                                                                                    \
    a.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));                                                \
    all = all && a.name;
        RUPELO_HEIF_CALLS(RUPELO_HEIF_LOOKUP)
#undef RUPELO_HEIF_LOOKUP
        if (!all)
            return nullptr;
#else
#define RUPELO_HEIF_LINKED(name) a.name = &::name;
        RUPELO_HEIF_CALLS(RUPELO_HEIF_LINKED)
#undef RUPELO_HEIF_LINKED
#endif
        a.heif_init(nullptr);
        return &a;
    }();
    return loaded;
}

} // namespace heiflib
