// vantrel: loads "invaliduft8.txt" as one text, puts it through ValidUTF8String and says "OK" when
// the text comes back unchanged, "NotOK" otherwise; the heap tracer's report goes to heaptrc.trc.
#include <utility>

#include "platform/errors/errors.h"
#include "platform/errors/iocodes.h"
#include "platform/heaptrace/heaptrace.h"
#include "platform/text/console.h"
#include "platform/text/text.h"
#include "platform/text/textfile.h"
#include "platform/text/utf8.h"

using namespace platform;

// Reads the whole file into one text, its lines joined by CR LF. A missing file is reported by
// name when InRaiseErrorIfNotExists is set. Every other failure closes the file and passes on;
// when that close fails (the file never opened, or its normal close already failed), the close's
// own error, 103 "File not open", passes on in place of the caught one.
Text FavLoadFromFile(Text InFileName, bool InRaiseErrorIfNotExists) {
  TextFile MyFile;
  bool MyFileAssigned = false;  // bound and not yet closed by the normal path
  Text MyBuffer;
  Text MyString;

  if (InRaiseErrorIfNotExists && !FileExists(InFileName))
    throw Exception("File: \"" + InFileName + "\" does not exists!");
  try {
    AssignFile(MyFile, InFileName);
    MyFileAssigned = true;
    Reset(MyFile);
    InOutCheck();
    while (!Eof(MyFile)) {
      InOutCheck();
      MyBuffer.clear();
      ReadLine(MyFile, MyBuffer);
      InOutCheck();
      FinishLine(MyFile);
      InOutCheck();
      if (!MyString.empty()) MyString += "\r\n";
      AppendText(MyString, std::move(MyBuffer));
    }
    InOutCheck();
    CloseFile(MyFile);
    InOutCheck();
    MyFileAssigned = false;
  } catch (const Exception&) {
    if (MyFileAssigned) {
      CloseFile(MyFile);
      InOutCheck();
    }
    throw;
  }
  return MyString;
}

// Loads the test file and writes whether ValidUTF8String gives it back unchanged.
void TestUTF8String() {
  Text MyString;
  Text MyString1;

  MyString = FavLoadFromFile("invaliduft8.txt", true);
  MyString1 = ValidUTF8String(MyString);
  if (MyString1 == MyString)
    WriteLine("OK");
  else
    WriteLine("NotOK");
}

int main() {
  if (FileExists(".\\heaptrc.trc")) DeleteFile(".\\heaptrc.trc");
  printfaultyblock = true;
  printleakedblock = true;
  quicktrace = true;
  HaltOnNotReleased = true;
  SetHeapTraceOutput(".\\heaptrc.trc");

  WriteLine("");
  TestUTF8String();
  WriteLine("Press any key to exit and check heaptrc.trc file for leaks.");
  ReadLineFromInput();
  return 0;
}
