"""Nothing at all: what remains is each variant's fixed cost (start-up, the launcher's second
start with the library preloaded, initialisation, the end of the job)."""
