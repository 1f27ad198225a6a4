// "face": the drags made for the user, one around each face the finder sees, left to right,
// as rupelo-render --face renders them. The search runs on a thread of its own, so the
// window goes on answering; asking again while it runs does nothing.
#include "auxiliary/ErrRet.h"
#include "main/Form1.h"
#include "progress/stts.h"
#include "faces/facefinder.h"

#include <QPointer>
#include <QPushButton>

#include <atomic>
#include <thread>

namespace {

// The search in progress, a child of the main window found by its name, so that the window
// keeps no member for it. Deleting it (with the window) stops the search and waits for it.
class FaceSearch : public QObject {
public:
    static constexpr const char* name = "faceSearch";
    explicit FaceSearch(Form1* form) : QObject(form) { setObjectName(QLatin1String(name)); }
    ~FaceSearch() override
    {
        cancel_ = true;
        if (worker_.joinable())
            worker_.join();
    }

    bool busy() const { return busy_; }

    // Looks for the faces of `picture` off this thread; done(faces) runs on this thread
    // once they are known, unless the object is gone by then.
    template <typename Done>
    void start(const QImage& picture, Done done)
    {
        busy_ = true;
        cancel_ = false;
        worker_ = std::thread([this, picture, done] {
            std::vector<faces::Rect> found = faces::leftToRight(faces::find(picture, &cancel_));
            QMetaObject::invokeMethod(this, [this, found = std::move(found), done] {
                worker_.join();
                busy_ = false;
                done(found);
            }, Qt::QueuedConnection);
        });
    }

private:
    std::thread worker_;
    std::atomic<bool> cancel_{false};
    bool busy_ = false;
};

} // namespace

void Form1::Mface_Click()
{
    auto* search = dynamic_cast<FaceSearch*>(findChild<QObject*>(QLatin1String(FaceSearch::name), Qt::FindDirectChildrenOnly));
    if (!search)
        search = new FaceSearch(this);
    if (search->busy())
        return;
    const QImage picture = doc_.picture();
    setCursor(Qt::BusyCursor);
    // Only the picture's key is kept for the answer: a copy kept would make the canvas's
    // first write of the faces' drags copy the whole picture.
    search->start(picture, [this, key = picture.cacheKey()](const std::vector<faces::Rect>& found) {
        unsetCursor();
        // Another picture, or this one changed by a drag, while the search ran: what was
        // found is no longer on it.
        if (doc_.picture().cacheKey() != key)
            return;
        if (found.empty()) {
            ErrRet::report(QStringLiteral("顔なんて、どこにも無いぢゃない！！"),
                           QStringLiteral("　　マウスで囲んで下さいな。"));
            return;
        }
        // One step for all the faces: the user asked once, and one undo takes it back. A
        // cancelled search's faces rendered so far are that step.
        commitEdit();
        doc_.beginGroup();
        for (const faces::Rect& f : found) {
            // Exactly what a user's drag delivers: press on the face's top-left corner, one
            // move to its bottom-right corner, release there. The same handlers run, so the
            // sounds, the rubber band, the shared state, the progress window and the pixels
            // are the drag's; the release returns once that face is rendered or cancelled.
            QPointer<stts> progress = stts::instance();
            bool cancelled = false;
            const QMetaObject::Connection c =
                connect(progress->Command1, &QPushButton::clicked, this, [&cancelled] { cancelled = true; });
            Picture1_MouseDown(float(f.left), float(f.top));
            Picture1_MouseMove(float(f.right), float(f.bottom));
            Picture1_MouseUp(float(f.right), float(f.bottom));
            disconnect(c);
            // "cancel" stops the faces after this one too.
            if (cancelled)
                break;
        }
        commitEdit();
        doc_.endGroup();
        updateEditActions();
    });
}
