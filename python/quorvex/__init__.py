"""Performance and memory profiler for Python programs.

Run a program under the profiler:

    python3.9 -m quorvex run [--output DIR] [--job-id ID] script.py [args...]

or drive jobs from your own code with the functions of quorvex.api.
"""

# The same version as the library's (the report page shows it as "Quorvex version").
__version__ = "2024.10.0"

from quorvex.api import (
    abort_profiling,
    finish_job,
    initialize,
    is_initialized,
    job,
    job_status,
    library_path,
    set_job_id,
    start_job,
)

__all__ = [
    "abort_profiling",
    "finish_job",
    "initialize",
    "is_initialized",
    "job",
    "job_status",
    "library_path",
    "set_job_id",
    "start_job",
]
