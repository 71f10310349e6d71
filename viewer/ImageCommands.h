#pragma once

namespace dv {

// "&File" menu: copy, save and print the shown image.
void mnuFileCopy_Click();
void mnuFileSaveImage_Click();
void mnuFilePrint_Click();

// "&Workstation Settings": the colour, printer and display dialogs.
void mnuConfigBackGround_Click();
void mnuConfigPrinter_Click();
void mnuConfigIDisplay_Click();

} // namespace dv
