// Stand-in for the browser UI until its build is embedded: shows what the server says it is.
const root = document.getElementById("root");

function line(text, className) {
  const element = document.createElement("p");
  element.textContent = text;
  if (className) element.className = className;
  root.append(element);
}

async function show() {
  try {
    const response = await fetch("/api/status", { cache: "no-store" });
    const status = await response.json();
    root.replaceChildren();
    const title = document.createElement("h1");
    title.textContent = `${status.name} ${status.version}`;
    root.append(title);
    line(`Root: ${status.root}`, "root-path");
    root.dataset.status = "ready";
  } catch (error) {
    line(`The app server did not answer: ${error}`, "error");
    root.dataset.status = "error";
  }
}

show();
