import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;

/**
 * Stands in for the game in tests: started as the main class of a version, it writes what it was started with
 * to the file named by ZARVO_FAKE_GAME_RECORD (the working folder on the first line, then one argument a line,
 * then the class path) and exits with the code in ZARVO_FAKE_GAME_EXIT, or runs until it is killed when
 * ZARVO_FAKE_GAME_EXIT is "hang".
 */
public final class FakeGame {
  public static void main(String[] args) throws Exception {
    String record = System.getenv("ZARVO_FAKE_GAME_RECORD");
    if (record != null && !record.isEmpty()) {
      List<String> lines = new ArrayList<>();
      lines.add("cwd=" + Paths.get("").toAbsolutePath());
      for (String arg : args) lines.add("arg=" + arg);
      lines.add("classpath=" + System.getProperty("java.class.path"));
      Path target = Paths.get(record);
      Path temporary = Paths.get(record + ".tmp");
      Files.write(temporary, lines, StandardCharsets.UTF_8);
      Files.move(temporary, target, java.nio.file.StandardCopyOption.ATOMIC_MOVE);
    }
    String exit = System.getenv("ZARVO_FAKE_GAME_EXIT");
    if ("hang".equals(exit)) {
      while (true) Thread.sleep(60_000);
    }
    System.exit(exit == null || exit.isEmpty() ? 0 : Integer.parseInt(exit));
  }
}
