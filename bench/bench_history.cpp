// What the undo history costs: a 48 MP photo (8000 x 6000) rendered 100 times, face-sized
// drags all over it, each step made as the main window makes it (the drag's columns over the
// whole height offered, the changed rectangle kept). The heap it holds afterwards is set
// against the plain way, a copy of the whole picture per step, of which one copy is measured
// in the same run. Also: one undo and one redo of a render step against that copy.
#include "document/document.h"
#include "imaging/surface.h"
#include "render/renderer.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <cstdio>
#include <malloc.h>

namespace {

qint64 heapInUse()
{
    const struct mallinfo2 mi = mallinfo2();
    return qint64(mi.uordblks + mi.hblkhd);
}

QImage photo(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb((x * 255) / w, (y * 255) / h, ((x ^ y) >> 2) & 0xFF);
    }
    return img;
}

} // namespace

int main()
{
    const int W = 8000, H = 6000, renders = 100;
    Document doc;
    {
        DocumentState s;
        s.picture = photo(W, H);
        doc.reset(std::move(s));
    }
    const qint64 pictureBytes = doc.picture().sizeInBytes();

    // The plain baseline: one whole copy of the picture, as a history of snapshots keeps.
    qint64 before = heapInUse();
    QElapsedTimer clock;
    clock.start();
    QImage copy = doc.picture().copy();
    const double copyMs = double(clock.nsecsElapsed()) / 1e6;
    const qint64 oneCopy = heapInUse() - before;
    copy = QImage();

    QRandomGenerator rnd(31);
    before = heapInUse();
    clock.restart();
    for (int i = 0; i < renders; ++i) {
        // Faces in a group photo: 250 to 600 pixels across, a little taller than wide.
        const int w = rnd.bounded(250, 600), h = w * 6 / 5;
        const int l = rnd.bounded(1, W - w - 2), t = rnd.bounded(1, H - h - 2);
        doc.beginEdit(QRect(QPoint(l, 0), QPoint(l + w + 1, H - 1)));
        RasterSurface surface(*doc.pixels());
        render::renderRect(surface, l, t, l + w, t + h, 0.75f);
        doc.endEdit();
    }
    const double rendersMs = double(clock.nsecsElapsed()) / 1e6;
    const qint64 held = heapInUse() - before;

    clock.restart();
    doc.undo();
    const double undoMs = double(clock.nsecsElapsed()) / 1e6;
    clock.restart();
    doc.redo();
    const double redoMs = double(clock.nsecsElapsed()) / 1e6;

    std::printf("history of %d renders on a %d x %d photo (%.0f MB): %.1f MB counted, %.1f MB of heap held; "
                "%d steps kept\n",
                renders, W, H, double(pictureBytes) / 1e6, double(doc.historyBytes()) / 1e6, double(held) / 1e6,
                doc.undoSteps());
    std::printf("against a whole copy per step (one copy measured: %.1f MB, %.0f ms): %.4f of %d copies, "
                "%.3f of one copy\n",
                double(oneCopy) / 1e6, copyMs, double(held) / (double(oneCopy) * renders), renders,
                double(held) / double(oneCopy));
    std::printf("bound: %lld MiB of history, the step next to the picture always kept\n",
                static_cast<long long>(Document::defaultHistoryBudget >> 20));
    std::printf("one undo %.2f ms, one redo %.2f ms, against one whole copy %.0f ms: %.3f, %.3f (100 renders took "
                "%.0f ms)\n",
                undoMs, redoMs, copyMs, undoMs / copyMs, redoMs / copyMs, rendersMs);
    return doc.undoSteps() == renders ? 0 : 1;
}
