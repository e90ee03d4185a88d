// The client process: one copy per machine; the main thread becomes the UI
// thread. Everything else belongs to the application object (tevApplication),
// and the process ends by returning from here.
#include "Velmar/client/tevWinUI/tevApplication/tevApplication.h"

int main() {
  return tevApplication::RunClient(tevApplication::ProductOptions());
}
