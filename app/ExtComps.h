// The import dialog's drive and filter combo boxes: the platform's own, under the names the
// dialog's layout gives them.
#pragma once

#include "gui/FileCtrls.h"

class TxDriveComboBox : public TDriveComboBox {
public:
    using TDriveComboBox::TDriveComboBox;
};

class TxFilterComboBox : public TFilterComboBox {
public:
    using TFilterComboBox::TFilterComboBox;
};
