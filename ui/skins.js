// Skins view.
