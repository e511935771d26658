// Self-update of the launcher.
