/*
 * Brings up a Form1 for a test and gives access to its members. Each helper builds on the one
 * before, and a failed step travels up as false or nullptr.
 */
#include "mainwindow.h"

#include <QtTest>

// The references follow the window's later changes and must not outlive it; client_ alone is a
// pointer copied at this moment.
Form1Parts::Form1Parts(Form1& f)
    : Picture1(f.Picture1), BmpName(f.BmpName), HScroll1(f.HScroll1), Label1(f.Label1), Label2(f.Label2),
      goUndo(f.goUndo), Timer1(f.Timer1), Mfile(f.Mfile), Medit(f.Medit), Mhelp(f.Mhelp), Mopen(f.Mopen),
      Msave(f.Msave), m1(f.m1), Mq(f.Mq), Mcpy(f.Mcpy), Mpast(f.Mpast), Mface(f.Mface), Mundo(f.Mundo), Mredo(f.Mredo), Mabout(f.Mabout), m2(f.m2),
      MMhelp(f.MMhelp), selLeft(f.selLeft), selTop(f.selTop), selRight(f.selRight), selBottom(f.selBottom),
      dragX(f.dragX), dragY(f.dragY), selecting(f.selecting), renderCol(f.renderCol), renderRow(f.renderRow),
      expressionDegree(f.expressionDegree), document(f.doc_), client_(f.client_)
{
}

namespace testsupport {

bool startShown(Form1& f)
{
    if (!f.startUp(QString()))
        return false;
    f.show();
    return QTest::qWaitForWindowExposed(&f);
}

std::unique_ptr<Form1> startedForm1()
{
    auto f = std::make_unique<Form1>();
    if (!startShown(*f))
        return nullptr;
    return f;
}

bool startWithParts(std::unique_ptr<Form1>& form, std::optional<Form1Parts>& ui)
{
    form = startedForm1();
    if (!form)
        return false;
    // Bound only after a successful start, since the references belong to the new window.
    ui.emplace(*form);
    return true;
}

} // namespace testsupport
