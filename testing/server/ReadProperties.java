import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Map;
import java.util.Properties;
import java.util.TreeMap;

/**
 * Reads each file named on the command line the way a dedicated server reads server.properties, and prints
 * what it holds as one JSON object a line, keys in order, characters outside printable ASCII escaped. A file
 * the reader refuses gives the JSON text "error: " and its message.
 */
public final class ReadProperties {
  private static String quote(String text) {
    StringBuilder out = new StringBuilder("\"");
    for (char c : text.toCharArray()) {
      if (c == '"' || c == '\\') out.append('\\').append(c);
      else if (c >= 0x20 && c <= 0x7e) out.append(c);
      else out.append(String.format("\\u%04x", (int) c));
    }
    return out.append('"').toString();
  }

  public static void main(String[] args) throws Exception {
    for (String name : args) {
      Properties props = new Properties();
      String line;
      try (InputStream in = Files.newInputStream(Paths.get(name))) {
        props.load(in);
        StringBuilder out = new StringBuilder("{");
        for (Map.Entry<Object, Object> entry : new TreeMap<Object, Object>(props).entrySet()) {
          if (out.length() > 1) out.append(',');
          out.append(quote((String) entry.getKey())).append(':').append(quote((String) entry.getValue()));
        }
        line = out.append('}').toString();
      } catch (IllegalArgumentException e) {
        line = quote("error: " + e.getMessage());
      }
      System.out.println(line);
    }
  }
}
