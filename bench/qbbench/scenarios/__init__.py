"""One module per scenario; each has run(cfg) returning its results."""
