// Instance page tabs: screenshots and the screenshot viewer.
