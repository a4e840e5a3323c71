// The WebAssembly module's exports, as the core worker and the device's worker call them: every
// function the C++ marks EMSCRIPTEN_KEEPALIVE (web/core/, web/sim/), stated once.
// tests/web/contract.test.mjs holds the C++ to this list. Pointers are numbers into HEAPU8.

export interface TolvaneModule {
  HEAPU8: Uint8Array;
  UTF8ToString(pointer: number): string;
  ccall(name: string, returns: null, argTypes: [], args: [], options: { async: true }): Promise<void>;
  _malloc(size: number): number;
  _free(pointer: number): void;

  // The core (web/core/).
  _tv_core_run(): void;
  _tv_version(): number;
  _tv_result_text(code: number): number;
  _tv_result_caption(code: number): number;
  _tv_signature_read_limit(): number;
  _tv_key_read_limit(): number;

  // The simulated device (web/sim/sim_exports.cpp).
  _tv_sim_reset(variant: number, fault: number, baud: number): void;
  _tv_sim_set_baud(baud: number): void;
  _tv_sim_busy(): number;
  _tv_sim_restart_ms(): number;
  _tv_sim_receive(bytes: number, count: number, nowUs: number): number;
  _tv_sim_take_due(nowUs: number): number;
  _tv_sim_due(): number;
  _tv_sim_wait_hint(nowUs: number): number;
  _tv_sim_take_restart(): number;
  _tv_sim_clear_line(): void;
  _tv_sim_stats(): number;
  _tv_sim_compare(file: number, size: number, variant: number): number;
}

export default function createTolvane(): Promise<TolvaneModule>;
