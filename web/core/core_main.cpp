// The update worker in the page: started once by the core worker's script, it runs passes for
// as long as the page is open. Between passes it answers the page's questions about signatures
// and takes its Update and Stop. The questions are answered here, on the worker's own stack,
// because the module's stack is suspended whenever the worker waits, and a second call into
// the module that waits too (WebCrypto does) cannot run beside it. The page's "Update to the
// latest firmware" is answered here too, for the same reason (fetch waits).
#include <emscripten.h>

#include "update/update_worker.h"
#include "web/core/page_catalogue.h"
#include "web/core/page_clock.h"
#include "web/core/page_host.h"
#include "web/core/page_port.h"

using namespace tolvane;

// No run is asked for or on: the latest release is looked for only then, so the port is free.
static bool Idle(WorkerShared& shared) { return !shared.m_updateRequested.IsPending(); }

extern "C" EMSCRIPTEN_KEEPALIVE void tv_core_run() {
    static web::PagePort port;
    static web::PageHost host(port);
    static web::PageClock clock;
    static UpdateWorker worker(host, clock);
    for (;;) {
        host.AnswerPage();
        if (Idle(host.Shared())) web::AnswerLatest(port, clock);
        host.TakeRequest();
        worker.RunPass();
    }
}
