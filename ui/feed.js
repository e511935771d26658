// Search result lists: endless scrolling and page numbers.
