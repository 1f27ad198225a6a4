/*
 * Derives an empty class from QWidget, included by its module path.
 */
#include <QtWidgets/QWidget>
class W : public QWidget {};
