// Hosted game servers.
