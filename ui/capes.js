// Capes and the cape editor.
