// Sets the process-wide switches of the XML tree class for one test and restores the defaults.
#pragma once

#include "Tree2Xml.h"

struct T2XSwitches {
    ~T2XSwitches() {
        tree2xml::SetEnumValueAsInt(0);
        tree2xml::SetSkipEmptyField(1);
        tree2xml::T2X_SetEscapeData(0);
        tree2xml::SetNewManageAttribute(0);
        tree2xml::SetManageHshAttribute(0);
        tree2xml::SetSkipNewLine(0);
        tree2xml::X2TSetOutputAsLatin1(0);
        tree2xml::SetDateTimeAsLong(0);
        tree2xml::X2TSetInputEncoding(nullptr);
    }
};
