// The update worker in the page: started once by the core worker's script, it runs passes for
// as long as the page is open. Between passes it answers the page's questions about signatures
// and takes its Update and Stop. The questions are answered here, on the worker's own stack,
// because the module's stack is suspended whenever the worker waits, and a second call into
// the module that waits too (WebCrypto does) cannot run beside it.
#include <emscripten.h>

#include "update/update_worker.h"
#include "web/core/page_clock.h"
#include "web/core/page_host.h"
#include "web/core/page_port.h"

using namespace tolvane;

extern "C" EMSCRIPTEN_KEEPALIVE void tv_core_run() {
    static web::PagePort port;
    static web::PageHost host(port);
    static web::PageClock clock;
    static UpdateWorker worker(host, clock);
    for (;;) {
        host.AnswerPage();
        host.TakeRequest();
        worker.RunPass();
    }
}
