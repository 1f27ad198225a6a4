#include "../dialog/fileactions.h"
