// Favourite content for new instances.
