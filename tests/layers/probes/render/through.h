#include "render/../main/Form1.h"
