// "face": the drag made for the user, around the largest face the finder sees.
#include "auxiliary/ErrRet.h"
#include "main/Form1.h"
#include "faces/facefinder.h"

void Form1::Mface_Click()
{
    const std::vector<faces::Rect> found = faces::find(Picture1->image());
    if (found.empty()) {
        ErrRet::report(QStringLiteral("顔なんて、どこにも無いぢゃない！！"),
                       QStringLiteral("　　マウスで囲んで下さいな。"));
        return;
    }
    // Exactly what a user's drag delivers: press on the face's top-left corner, one move
    // to its bottom-right corner, release there. The same handlers run, so the sounds, the
    // rubber band, the shared state, the progress window and the pixels are the drag's.
    const faces::Rect& f = found.front();
    Picture1_MouseDown(float(f.left), float(f.top));
    Picture1_MouseMove(float(f.right), float(f.bottom));
    Picture1_MouseUp(float(f.right), float(f.bottom));
}
