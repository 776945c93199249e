/*
 * Turns parsed options into what a run needs, cheapest refusals first: repeated ports and clashing
 * flags, then loading the image, then the serial field, which can only be checked against a loaded
 * image. The log is opened after all of these, so a refused start creates no worker. The run
 * settings follow because they borrow the log's pointer. A throw can leave `setup` partly filled.
 */
#include "program_setup.h"

#include "log_target.h"
#include "production_log.h"
#include "run_rules.h"
#include "text.h"

namespace velta::production {

std::unique_ptr<LogWorker> OpenProductionLog(const LogChoice& choice, LogWorker::Notice notice) {
  if (choice.no_log) return nullptr;
  LogTarget target;
  try {
    // Only the choice of target sits in the try: a bad URL is reported under its option's name,
    // while an exception from creating the worker passes through unchanged.
    target = choice.log_url.empty() ? DefaultLogTarget() : ParseLogTarget(choice.log_url);
  } catch (const std::exception& e) {
    throw SetupError(Cat({"--log: ", e.what()}));
  }
  auto log = std::make_unique<LogWorker>(target);
  log->SetNoticeHandler(std::move(notice));
  return log;
}

void PrepareProgram(const ProgramOptions& options, ProgramSetup& setup, LogWorker::Notice notice) {
  if (const auto twice = FirstDuplicatePort(options.ports)) {
    throw SetupError(Cat({"port ", *twice, " given twice"}));
  }
  if (options.protect && options.go) {
    throw SetupError(
        "--go and --protect exclude each other: a protected chip refuses Go (an --exit-sequence "
        "can restart it into the firmware)");
  }
  // The image is read in full before any port is touched.
  LoadImage(ImageSpecOf(options, options.record_size), setup.image);
  // The serial number must land on erased bytes of the image, never over its code.
  if (options.serial_at &&
      !SerialLandsOnErased(setup.image, *options.serial_at, options.serial_format)) {
    throw SetupError("--serial-at: the serial number would overwrite the image's data");
  }
  setup.log = OpenProductionLog(options, std::move(notice));
  RunSettings& settings = setup.settings;
  // Clears a `setup` that was used before, so no old value survives in a field not assigned below.
  settings = {};
  settings.baud = options.baud;
  settings.timeout_s = options.timeout_s;
  settings.repeat = options.repeat;
  const RecordPlan plan = PlanRecords(options.record_size);
  settings.record_cut = plan.record_cut;
  settings.max_write_bytes = plan.max_write_bytes;
  settings.go = options.go;
  settings.protect = options.protect;
  settings.boot_sequence = options.boot_sequence;
  settings.exit_sequence = options.exit_sequence;
  // A borrowed pointer: `setup.log` owns the worker and must live as long as these settings are in
  // use.
  settings.log = setup.log.get();
  settings.serial_at = options.serial_at;
  settings.serial_format = options.serial_format;

  setup.context = {};
  setup.context.image_name = setup.image.name;
  setup.context.record_size = options.record_size;
  setup.context.image_sha256 = ImageSha256(setup.image);
  setup.context.bench = options.bench;
}

}  // namespace velta::production
