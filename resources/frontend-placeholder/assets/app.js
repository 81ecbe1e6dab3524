// The placeholder front-end's one script: it shows that the page loaded its module.
document.getElementById("root")?.setAttribute("data-ready", "1");
