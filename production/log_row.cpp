/*
 * Flattens one run's PortResult and its front-end's LogContext into a RunRecord. Values the run
 * never obtained become empty strings, so a row can't tell "not read" from "read as empty".
 */
#include "log_row.h"

#include "address_text.h"
#include "com_table.h"

namespace velta::production {

std::string OutcomeError(const RunOutcome& outcome) {
  switch (outcome.kind) {
    case RunOutcome::kDone:
      return "";
    case RunOutcome::kFailed:
    case RunOutcome::kOtherBoard:
      return outcome.reason;
    // Leaves the switch for the shared return below, as the text is built from the address:
    // 0x08000400 gives "read-back differs at 0x08000400".
    case RunOutcome::kMismatch:
      break;
  }
  return "read-back differs at " + HexText(outcome.address);
}

std::string BenchName(const LogContext& context) {
  if (!context.bench.empty()) return context.bench;
  return context.host.empty() ? HostName() : context.host;
}

RunRecord MakeRunRecord(const PortResult& result, const LogContext& context,
                        const std::string& port, int slot) {
  RunRecord row;
  row.id = result.run_id;
  row.started_at = result.started_at;
  row.finished_at = result.finished_at;
  // Copied even when empty; only the bench falls back to HostName().
  row.host = context.host;
  row.port = PortDevicePath(port);
  row.bench = BenchName(context);
  row.slot = slot;
  row.chip_id = result.chip_hex.value_or("");
  row.chip_name = result.chip.value_or("");
  row.bootloader = result.bootloader.value_or("");
  row.uid = result.uid;
  row.image_sha256 = context.image_sha256;
  row.image_name = context.image_name;
  row.result = RunEndWord(result.Ending());
  // A done run stores no error, whatever result.error holds.
  row.error = result.done ? "" : result.error;
  row.seconds = result.seconds;
  row.baud = context.baud;
  row.record_size = context.record_size;
  row.serial = result.serial;
  row.kind = result.operation == Operation::kVerify ? "verify" : "program";
  row.read_protected = result.protected_set;
  return row;
}

}  // namespace velta::production
