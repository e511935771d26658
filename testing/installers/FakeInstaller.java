import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.util.Enumeration;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;

/**
 * Stands in for a loader installer in tests. Called like the real ones with "--installClient DIR" (Forge) or
 * "--install-client DIR" (NeoForge), it copies what its own jar carries into the launcher folder DIR:
 * the files under "maven/" into DIR/libraries and "fake/profile.json" into DIR/versions/ID/ID.json, where ID is
 * the text of "fake/id". "fake/flag" names the one option it accepts.
 *
 * The behaviour comes from "fake/mode" in the jar, or from the environment variable ZARVO_FAKE_INSTALLER:
 * "fail" prints a long log with blank lines and exits with 1, "hang" never ends, "silent" exits with 0 without
 * installing anything. Every run that gets past its checks appends one line to DIR/fake-installer-runs.txt.
 */
public final class FakeInstaller {
  public static void main(String[] args) throws Exception {
    Path jar = Paths.get(FakeInstaller.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    try (ZipFile zip = new ZipFile(jar.toFile())) {
      System.exit(run(zip, args));
    }
  }

  private static int run(ZipFile zip, String[] args) throws IOException, InterruptedException {
    PrintStream out = System.out;
    String flag = text(zip, "fake/flag", "--installClient");
    if (args.length != 2 || !args[0].equals(flag)) {
      System.err.println("Usage: java -jar installer.jar " + flag + " <launcher folder>");
      return 2;
    }
    Path dir = Paths.get(args[1]);
    String mode = System.getenv("ZARVO_FAKE_INSTALLER");
    if (mode == null || mode.isEmpty()) mode = text(zip, "fake/mode", "");
    out.println("Installing client into " + dir);

    if (mode.equals("fail")) {
      for (int i = 1; i <= 30; i++) {
        out.println("Processor step " + i + " of 30");
        if (i % 10 == 0) out.println("   ");
      }
      out.println();
      System.err.println("Error: the processor failed");
      System.err.println("");
      System.err.println("  caused by: missing data");
      System.err.println("There were errors during installation");
      return 1;
    }
    if (mode.equals("hang")) {
      out.println("Waiting for the network");
      out.flush();
      Thread.sleep(Long.MAX_VALUE);
    }
    if (!Files.exists(dir.resolve("launcher_profiles.json"))) {
      System.err.println("There is no minecraft launcher profile in " + dir + ", you need to run the launcher first!");
      return 1;
    }
    String cwd = Paths.get("").toAbsolutePath().toString();
    Files.write(dir.resolve("fake-installer-runs.txt"),
        (flag + " " + dir + " cwd=" + cwd + "\n").getBytes(StandardCharsets.UTF_8),
        StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    if (mode.equals("silent")) return 0;

    for (Enumeration<? extends ZipEntry> entries = zip.entries(); entries.hasMoreElements();) {
      ZipEntry entry = entries.nextElement();
      if (entry.isDirectory() || !entry.getName().startsWith("maven/")) continue;
      String relative = entry.getName().substring("maven/".length());
      Path target = dir.resolve("libraries").resolve(relative);
      Files.createDirectories(target.getParent());
      try (InputStream in = zip.getInputStream(entry)) {
        Files.copy(in, target, StandardCopyOption.REPLACE_EXISTING);
      }
      out.println("Extracting: " + relative);
    }
    String id = text(zip, "fake/id", null);
    Path document = dir.resolve("versions").resolve(id).resolve(id + ".json");
    Files.createDirectories(document.getParent());
    Files.write(document, text(zip, "fake/profile.json", null).getBytes(StandardCharsets.UTF_8));
    out.println("Successfully installed client profile " + id);
    return 0;
  }

  private static String text(ZipFile zip, String name, String fallback) throws IOException {
    ZipEntry entry = zip.getEntry(name);
    if (entry == null) {
      if (fallback == null) throw new IOException("the installer lacks " + name);
      return fallback;
    }
    try (InputStream in = zip.getInputStream(entry)) {
      return new String(in.readAllBytes(), StandardCharsets.UTF_8);
    }
  }
}
