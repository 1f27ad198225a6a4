// Face selection on the canvas and the render timer's tick.
#include "main/Form1.h"

void Form1::Picture1_MouseDown(float, float) {}
void Form1::Picture1_MouseMove(float, float) {}
void Form1::Picture1_MouseUp(float, float) {}
void Form1::Timer1_Timer() {}
