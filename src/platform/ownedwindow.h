#pragma once
// The one owner of a window that exists "when first touched" and goes when it closes.
// A window class W derives from OwnedWindow<W> (and befriends it): instance() creates the
// window on first use, then runs its creation steps (W::Form_Load, when W has one) with the
// window already in place, so those steps may reach the window through instance(); the
// window calls forget() the moment it closes, and from then on the next touch creates a new
// one, although the old one is deleted only later. A deleted window is forgotten by itself.
#include <QPointer>

template <class W>
class OwnedWindow {
public:
    // The window, created when there is none.
    static W* instance()
    {
        if (!slot_) {
            W* w = new W;
            slot_ = w;
            w->Form_Load();
        }
        return slot_.data();
    }
    static bool exists() { return !slot_.isNull(); }
    // Close the window; nothing when it does not exist.
    static void closeIfExists()
    {
        if (slot_)
            slot_->close();
    }
    // Delete the window now; nothing when it does not exist. (QWidget has a destroy() of
    // its own: a window class that offers this one says `using OwnedWindow<W>::destroy;`.)
    static void destroy()
    {
        if (W* w = slot_.data()) {
            slot_.clear();
            delete w;
        }
    }

protected:
    OwnedWindow() = default;
    ~OwnedWindow() = default;
    // The creation steps, for a window that has none of its own.
    void Form_Load() {}
    // The window has closed: it is gone for the program from now on. False when it was
    // gone already (forgotten before, or never the one held).
    bool forget()
    {
        if (slot_.data() != static_cast<W*>(this))
            return false;
        slot_.clear();
        return true;
    }

private:
    static inline QPointer<W> slot_;
};
