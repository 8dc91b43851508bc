// The data source as a Qt property type, so that forms bind data-aware controls by name.
#pragma once

#include <QMetaType>

#include "vcl/DBLinks.h"

Q_DECLARE_METATYPE(TDataSource *)
