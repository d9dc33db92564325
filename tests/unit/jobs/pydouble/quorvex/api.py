"""Stand-in for the names of quorvex.api that the profiler calls: it records every call.

Tests reset it with `reset()` and steer it through the module's globals.
"""

import threading

# Every _log_result call: a tuple of its six arguments.
results = []
# Every _LOGGER.error call: its message.
errors = []
# Raised by _log_result / _LOGGER.error when set.
raise_in_log_result = None
raise_in_logger = None
# When set, _log_result waits for it (at most a minute) before it returns.
release_log_result = None
# Set when _log_result has been entered.
entered_log_result = threading.Event()
finish_job_calls = 0


def reset():
    global raise_in_log_result, raise_in_logger, release_log_result, finish_job_calls
    results.clear()
    errors.clear()
    raise_in_log_result = None
    raise_in_logger = None
    release_log_result = None
    entered_log_result.clear()
    finish_job_calls = 0


def _log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path,
                peak_memory_kb):
    results.append((job_secs_since_epoch, job_id, download_key, decryption_key, report_path,
                    peak_memory_kb))
    entered_log_result.set()
    if release_log_result is not None:
        release_log_result.wait(60)
    if raise_in_log_result is not None:
        raise raise_in_log_result


class _Logger:
    def error(self, message):
        errors.append(message)
        if raise_in_logger is not None:
            raise raise_in_logger


_LOGGER = _Logger()


def _finish_job():
    global finish_job_calls
    finish_job_calls += 1
    import _quorvex_jobs
    _quorvex_jobs.finish_job()
